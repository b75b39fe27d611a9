// Writes generated I2C traffic as a raw capture: one byte per sample, exactly
// as the probe streams them, and optionally the log text it must decode to.
//
//   morvek-traffic [--seconds S] [--speed HZ] [--bus SPEED] [--rate R]
//                  [--ringing P] [--spikes P] [--saturated] [--seed N]
//                  [--sda N] [--scl N] [--text FILE]
//                  [--registers [--truth FILE]] OUTPUT|-
//
// The capture ends on an idle bus once S seconds have passed, so its text is
// complete. Memory does not grow with S. By default the samples are those of
// the probe's 923 kS/s loop; --rate takes them as the waveform engine does,
// every N ticks of its 48 MHz clock.
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "CaptureRates.h"
#include "CommandLine.h"
#include "FileRules.h"
#include "Output.h"
#include "ProbeProtocol.h"
#include "RawInfo.h"
#include "TrafficSource.h"

namespace {

using morvek::cli::CommandLine;

// A day of samples is about 80 GB; nobody means more.
constexpr morvek::cli::RealRange Seconds{0.0, 86400.0, /*lowIncluded=*/false,
                                         "a number of seconds above 0 and at most 86400"};
// Standard mode's slowest practical clock up to high-speed mode's fastest.
constexpr morvek::cli::RealRange BusClock{1000.0, 3400000.0, /*lowIncluded=*/true,
                                          "a bus clock from 1000 to 3400000 Hz"};
constexpr morvek::cli::RealRange Chance{0.0, 1.0, /*lowIncluded=*/true, "a chance from 0 to 1"};
constexpr morvek::cli::WholeRange Seed{0, UINT64_MAX, "a number from 0 to 18446744073709551615"};

int usageError(const char* message)
{
    std::fprintf(stderr, "morvek-traffic: %s\nRun 'morvek-traffic --help' for usage.\n", message);
    return 2;
}

// A reader that went away is an ordinary end; any other failed write is not.
int writeFailed(const std::string& name, int error)
{
    if (error == EPIPE) {
        return 0;
    }
    const std::string what = name == "-" ? "standard output" : "'" + name + "'";
    std::fprintf(stderr, "morvek-traffic: cannot write %s: %s\n", what.c_str(),
                 std::strerror(error));
    return 1;
}

// The I/O loop's samples, every 13 cycles of 12 MHz, are every 52 ticks.
constexpr uint64_t IoLoopTicks = morvek::probe::CyclesPerSample * 4;

// Idle samples after the last stop at least, where the bus stays idle so long.
constexpr int IdleTailSamples = 8;

// The 48 MHz clock's ticks between two samples at `rate`, or 0 when the rate
// is not 48/N MHz (N >= 2). The rate may be rounded to a whole number of
// samples a second, as the probe's own 923077 is.
uint64_t ticksPerSample(double rate)
{
    const double ticks = std::round(morvek::probe::GpifClockHz / rate);
    if (ticks < 2 || std::abs(morvek::probe::GpifClockHz / ticks - rate) > 0.5) {
        return 0;
    }
    return static_cast<uint64_t>(ticks);
}

// Opens `path` for writing under the write rules (FileRules.h), a pipe or
// a device included, as the user asked; null with the message printed.
FILE* createOutput(const std::string& path)
{
    morvek::files::Rules rules;
    rules.streams = true;
    morvek::files::Problem problem;
    const int fd = morvek::files::openForRecording(path, rules, problem);
    FILE* file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        std::fprintf(stderr, "morvek-traffic: cannot create '%s': %s\n", path.c_str(),
                     fd >= 0 ? std::strerror(errno) : morvek::files::describe(problem).c_str());
        if (fd >= 0) {
            ::close(fd);
        }
    }
    return file;
}

} // namespace

int main(int argc, char** argv)
{
    // No file opened below may take a closed standard descriptor's number.
    const int closed = morvek::cli::reopenClosedStandardDescriptors();
    morvek::sim::TrafficOptions options;
    double seconds = 1.0;
    std::string output;
    std::string textPath;
    CommandLine commandLine(
        "morvek-traffic",
        "Writes generated I2C traffic as a raw capture: one byte per sample, exactly\n"
        "as the probe streams them, and with --text the log text it must decode to.\n"
        "The capture ends on an idle bus once S seconds have passed, so its text is\n"
        "complete. Memory does not grow with S.\n");
    commandLine.real("seconds", "S",
                     "seconds of traffic, more than 0 and at most 86400 (default 1)", seconds,
                     Seconds);
    double speedHz = 0.0; // not given
    commandLine.real("speed", "HZ", "bus clock, 1000 to 3400000 Hz (default 100000)", speedHz,
                     BusClock);
    std::string bus;
    std::string rate;
    double ringing = 0.0;
    double spikes = 0.0;
    using morvek::sim::I2cSpeed;
    const std::string standard = morvek::sim::i2cSpeedName(I2cSpeed::Standard);
    const std::string timedSpeeds = morvek::cli::choiceList(
        {morvek::sim::i2cSpeedName(I2cSpeed::Fast), morvek::sim::i2cSpeedName(I2cSpeed::FastPlus)});
    const std::string speeds = morvek::cli::choiceList(morvek::probe::BusSpeeds);
    const char* const notes[] = {" (standard, at --speed)", " (fast)", " (fast plus)"};
    static_assert(std::size(notes) == std::size(morvek::probe::BusSpeeds));
    const std::string busHelp =
        "bus mode: " +
        morvek::cli::choiceList(morvek::probe::BusSpeeds,
                                [&notes](const auto&, size_t index) { return notes[index]; }) +
        ", with the edges of a real bus (default " + standard + ")";
    commandLine.text("bus", "SPEED", busHelp.c_str(), bus, speeds.c_str());
    commandLine.text("rate", "R",
                     "samples a second, 48/N MHz with an optional k or M: 24M, 12M, 4M, 1M "
                     "(default: the probe's 923077, its I/O loop)",
                     rate, "48/N MHz, e.g. 24M, 12M, 4M or 1M");
    const std::string ringingHelp =
        "chance that an edge of " + timedSpeeds + " traffic rings (default 0)";
    commandLine.real("ringing", "P", ringingHelp.c_str(), ringing, Chance);
    const std::string spikesHelp =
        "chance per clock phase of " + timedSpeeds + " traffic of a spike under 50 ns (default 0)";
    commandLine.real("spikes", "P", spikesHelp.c_str(), spikes, Chance);
    commandLine.flag("saturated", "one transfer after another, no idle time between them",
                     options.saturated);
    commandLine.whole("seed", "N", "seed of the generated traffic (default 1)", options.seed, Seed);
    commandLine.whole("sda", "N", "bit of the SDA pin in a sample, 0..7 (default 0)",
                      options.sdaBit, morvek::cli::BitIndex);
    commandLine.whole("scl", "N", "bit of the SCL pin in a sample, 0..7 (default 1)",
                      options.sclBit, morvek::cli::BitIndex);
    commandLine.text("text", "FILE", "also write the log text the traffic decodes to", textPath);
    commandLine.flag("registers",
                     "instead of the usual traffic, a 24C256 EEPROM at 0x50 and a 6-axis motion "
                     "sensor at 0x68 used through their register pointers",
                     options.registerFiles);
    std::string truthPath;
    commandLine.text("truth", "FILE",
                     "with --registers: also write, as CSV, every register the traffic touched "
                     "with its last value and its writes and reads",
                     truthPath);
    commandLine.argument("OUTPUT|-", "the raw file to write, - for standard output", output,
                         /*required=*/true);
    if (const int status = commandLine.parse(argc, argv); status >= 0) {
        return status;
    }
    if (options.sdaBit == options.sclBit) {
        return usageError("SDA and SCL must be different pins");
    }
    if (!bus.empty() && !morvek::sim::parseI2cSpeed(bus, options.speed)) {
        return usageError(
            ("invalid value '" + bus + "' for --bus (expected " + speeds + ")").c_str());
    }
    const bool timed = options.speed != I2cSpeed::Standard;
    if (timed && speedHz > 0.0) {
        return usageError(("--speed sets the clock of --bus " + standard + " only").c_str());
    }
    if (speedHz > 0.0) {
        options.busHz = speedHz;
    }
    if (!timed && (ringing > 0.0 || spikes > 0.0)) {
        return usageError(("--ringing and --spikes need --bus " + timedSpeeds).c_str());
    }
    if (timed) {
        morvek::sim::EdgeOptions edges = morvek::sim::EdgeOptions::forSpeed(options.speed);
        edges.ringing = ringing;
        edges.spikes = spikes;
        options.edges = edges;
    }
    uint64_t step = IoLoopTicks;
    double sampleRate = morvek::probe::SampleRateHz;
    if (!rate.empty()) {
        if (!morvek::cli::parseSampleRate(rate, sampleRate) ||
            (step = ticksPerSample(sampleRate)) == 0) {
            return usageError(("invalid value '" + rate +
                               "' for --rate (expected 48/N MHz, e.g. 24M, 12M, 4M or 1M)")
                                  .c_str());
        }
    }
    if (!truthPath.empty() && !options.registerFiles) {
        return usageError("--truth needs --registers");
    }
    if (output == "-" && (closed & 2) != 0) {
        return usageError("standard output is closed; give it a file or /dev/null");
    }
    // A reader that goes away (`| head`) ends the run quietly.
    std::signal(SIGPIPE, SIG_IGN);
    const bool toStdout = output == "-";
    FILE* out = toStdout ? stdout : createOutput(output);
    if (out == nullptr) {
        return 1;
    }
    // The text must not go into the samples' file.
    const morvek::files::Hold samplesFile(fileno(out), morvek::files::Hold::Kind::Recording);
    FILE* text = nullptr;
    if (!textPath.empty() && (text = createOutput(textPath)) == nullptr) {
        return 1;
    }
    FILE* truth = nullptr;
    if (!truthPath.empty() && (truth = createOutput(truthPath)) == nullptr) {
        return 1;
    }
    struct stat outStatus = {};
    if (!toStdout && ::fstat(fileno(out), &outStatus) == 0 && S_ISREG(outStatus.st_mode)) {
        // The rate the samples were really taken at (48 MHz / N), and their
        // pins, beside them.
        morvek::RawInfo info;
        info.rate = step == IoLoopTicks ? morvek::probe::SampleRateHz
                                        : morvek::probe::GpifClockHz / double(step);
        info.sdaBit = options.sdaBit;
        info.sclBit = options.sclBit;
        info.version = MORVEK_VERSION;
        morvek::files::Rules rules;
        morvek::files::Problem problem;
        if (!morvek::writeRawInfo(output, info, rules, problem)) {
            std::fprintf(stderr, "morvek-traffic: warning: cannot write '%s': %s\n",
                         morvek::rawInfoPath(output).c_str(),
                         morvek::files::describe(problem).c_str());
        }
    }

    morvek::sim::TrafficSource source(options);
    const auto samples = static_cast<uint64_t>(seconds * morvek::probe::GpifClockHz / double(step));
    std::vector<uint8_t> chunk;
    chunk.reserve(65536);
    uint64_t tick = 0;
    // Past S seconds only the transfer then under way is finished: saturated
    // traffic in time starts the next one before this one's stop is reached,
    // so "until the bus is idle" would never end.
    uint64_t lastTransfer = 0;
    for (uint64_t k = 0;; ++k, tick += step) {
        if (k >= samples) {
            if (k == samples) {
                lastTransfer = source.completedCount() + 1;
            }
            if (!source.transferInProgress() || source.completedCount() >= lastTransfer) {
                break;
            }
        }
        chunk.push_back(source.levelsAtTick48(tick));
        if (chunk.size() == 65536) {
            // A full disk ends the run at once, not after hours of samples.
            if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) {
                return writeFailed(output, errno);
            }
            chunk.clear();
        }
        if (text != nullptr && !source.completed().empty()) {
            for (const auto& t : source.takeCompleted()) {
                std::fwrite(t.text.data(), 1, t.text.size(), text);
            }
        }
    }
    // The stop's last level may have been sampled once only, which a spike
    // filter takes for a spike: a few samples more of the idle bus after it,
    // as long as it stays idle (saturated traffic soon starts again). The
    // I/O loop's standard traffic stays as it always was.
    if (timed || step != IoLoopTicks) {
        const uint8_t idle = chunk.empty() ? source.levelsAtTick48(tick) : chunk.back();
        for (int n = 0; n < IdleTailSamples && source.levelsAtTick48(tick) == idle;
             ++n, tick += step) {
            chunk.push_back(idle);
        }
    }
    std::fwrite(chunk.data(), 1, chunk.size(), out);
    if (std::fflush(out) != 0 || std::ferror(out) || (!toStdout && std::fclose(out) != 0)) {
        return writeFailed(output, errno);
    }
    if (text != nullptr && (std::ferror(text) || std::fclose(text) != 0)) {
        return writeFailed(textPath, errno);
    }
    if (truth != nullptr) {
        // The columns and numbers of morvek-cli regs --format csv.
        std::fputs("address,register,value,writes,reads\n", truth);
        for (const auto& [key, r] : source.registerTruth()) {
            const unsigned device = key >> 16;
            std::fprintf(truth,
                         device == 0x50 ? "0x%02X,0x%04X,0x%02X,%llu,%llu\n"
                                        : "0x%02X,0x%02X,0x%02X,%llu,%llu\n",
                         device, key & 0xFFFF, r.value, static_cast<unsigned long long>(r.writes),
                         static_cast<unsigned long long>(r.reads));
        }
        if (std::ferror(truth) || std::fclose(truth) != 0) {
            return writeFailed(truthPath, errno);
        }
    }
    return 0;
}
