// Writes generated I2C traffic as a raw capture: one byte per sample, exactly
// as the probe streams them, and optionally the log text it must decode to.
//
//   morvek-traffic [--seconds S] [--speed HZ] [--saturated] [--seed N]
//                  [--sda N] [--scl N] [--text FILE] OUTPUT|-
//
// The capture ends on an idle bus once S seconds have passed, so its text is
// complete. Memory does not grow with S.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Output.h"
#include "ProbeProtocol.h"
#include "TrafficSource.h"

namespace {

using morvek::cli::CommandLine;

// A day of samples is about 80 GB; nobody means more.
constexpr morvek::cli::RealRange Seconds{0.0, 86400.0, /*lowIncluded=*/false,
                                         "a number of seconds above 0 and at most 86400"};
// Standard mode's slowest practical clock up to high-speed mode's fastest.
constexpr morvek::cli::RealRange BusClock{1000.0, 3400000.0, /*lowIncluded=*/true,
                                          "a bus clock from 1000 to 3400000 Hz"};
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
    commandLine.real("speed", "HZ", "bus clock, 1000 to 3400000 Hz (default 100000)", options.busHz,
                     BusClock);
    commandLine.flag("saturated", "one transfer after another, no idle time between them",
                     options.saturated);
    commandLine.whole("seed", "N", "seed of the generated traffic (default 1)", options.seed, Seed);
    commandLine.whole("sda", "N", "bit of the SDA pin in a sample, 0..7 (default 0)",
                      options.sdaBit, morvek::cli::BitIndex);
    commandLine.whole("scl", "N", "bit of the SCL pin in a sample, 0..7 (default 1)",
                      options.sclBit, morvek::cli::BitIndex);
    commandLine.text("text", "FILE", "also write the log text the traffic decodes to", textPath);
    commandLine.argument("OUTPUT|-", "the raw file to write, - for standard output", output,
                         /*required=*/true);
    if (const int status = commandLine.parse(argc, argv); status >= 0) {
        return status;
    }
    if (options.sdaBit == options.sclBit) {
        return usageError("SDA and SCL must be different pins");
    }
    if (output == "-" && (closed & 2) != 0) {
        return usageError("standard output is closed; give it a file or /dev/null");
    }
    // A reader that goes away (`| head`) ends the run quietly.
    std::signal(SIGPIPE, SIG_IGN);
    const bool toStdout = output == "-";
    FILE* out = toStdout ? stdout : std::fopen(output.c_str(), "wb");
    if (out == nullptr) {
        std::perror(output.c_str());
        return 1;
    }
    FILE* text = nullptr;
    if (!textPath.empty() && (text = std::fopen(textPath.c_str(), "wb")) == nullptr) {
        std::perror(textPath.c_str());
        return 1;
    }

    morvek::sim::TrafficSource source(options);
    const auto samples = static_cast<uint64_t>(seconds * morvek::probe::InstructionClockHz /
                                               morvek::probe::CyclesPerSample);
    std::vector<uint8_t> chunk;
    chunk.reserve(65536);
    uint64_t cycle = 0;
    for (uint64_t k = 0; k < samples || source.transferInProgress();
         ++k, cycle += morvek::probe::CyclesPerSample) {
        chunk.push_back(source.levelsAt(cycle));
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
    std::fwrite(chunk.data(), 1, chunk.size(), out);
    if (std::fflush(out) != 0 || std::ferror(out) || (!toStdout && std::fclose(out) != 0)) {
        return writeFailed(output, errno);
    }
    if (text != nullptr && (std::ferror(text) || std::fclose(text) != 0)) {
        return writeFailed(textPath, errno);
    }
    return 0;
}
