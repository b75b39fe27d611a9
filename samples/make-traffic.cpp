// Writes generated I2C traffic as a raw capture: one byte per sample, exactly
// as the probe streams them, and optionally the log text it must decode to.
//
//   morvek-traffic [--seconds S] [--speed HZ] [--saturated] [--seed N]
//                  [--sda N] [--scl N] [--text FILE] OUTPUT|-
//
// The capture ends on an idle bus once S seconds have passed, so its text is
// complete. Memory does not grow with S.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ProbeProtocol.h"
#include "TrafficSource.h"

namespace {

int usage(const char* message)
{
    std::fprintf(stderr,
                 "morvek-traffic: %s\n"
                 "usage: morvek-traffic [--seconds S] [--speed HZ] [--saturated] [--seed N]\n"
                 "                      [--sda N] [--scl N] [--text FILE] OUTPUT|-\n",
                 message);
    return 2;
}

// Numbers are taken whole or not at all: "abc", "5x" or "" are refused, not
// read as 0, and a value out of its range is refused rather than clamped.
bool parseNumber(const char* text, double low, double high, double& out)
{
    if (*text == '\0' || *text == ' ') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (errno != 0 || *end != '\0' || !(value >= low && value <= high)) {
        return false;
    }
    out = value;
    return true;
}

bool parseSeed(const char* text, uint64_t& out)
{
    // strtoull would take "-1" as the largest number.
    if (*text < '0' || *text > '9') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    out = value;
    return true;
}

// A day of samples is about 80 GB; nobody means more.
constexpr double MaxSeconds = 86400.0;
// Standard mode's slowest practical clock up to high-speed mode's fastest.
constexpr double MinSpeedHz = 1000.0;
constexpr double MaxSpeedHz = 3400000.0;

} // namespace

int main(int argc, char** argv)
{
    morvek::sim::TrafficOptions options;
    double seconds = 1.0;
    const char* output = nullptr;
    const char* textPath = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (arg == "--saturated") {
            options.saturated = true;
        } else if (arg == "--seconds" || arg == "--speed" || arg == "--seed" || arg == "--sda" ||
                   arg == "--scl" || arg == "--text") {
            if ((v = value()) == nullptr) {
                return usage(("missing value for " + arg).c_str());
            }
            if (arg == "--seconds") {
                if (!parseNumber(v, 0.0, MaxSeconds, seconds) || seconds <= 0.0) {
                    return usage(("--seconds must be a number above 0 and at most 86400, not '" +
                                  std::string(v) + "'")
                                     .c_str());
                }
            } else if (arg == "--speed") {
                if (!parseNumber(v, MinSpeedHz, MaxSpeedHz, options.busHz)) {
                    return usage(("--speed must be a bus clock from 1000 to 3400000 Hz, not '" +
                                  std::string(v) + "'")
                                     .c_str());
                }
            } else if (arg == "--seed") {
                if (!parseSeed(v, options.seed)) {
                    return usage(("--seed must be a number from 0 to 18446744073709551615, not '" +
                                  std::string(v) + "'")
                                     .c_str());
                }
            } else if (arg == "--sda" || arg == "--scl") {
                char* end = nullptr;
                const long bit = std::strtol(v, &end, 10);
                if (*v == '\0' || *end != '\0' || bit < 0 || bit > 7) {
                    return usage(("bit index for " + arg + " must be 0..7").c_str());
                }
                (arg == "--sda" ? options.sdaBit : options.sclBit) = static_cast<int>(bit);
            } else {
                textPath = v;
            }
        } else if (output == nullptr && (arg == "-" || arg[0] != '-')) {
            output = argv[i];
        } else {
            return usage(("unknown argument " + arg).c_str());
        }
    }
    if (output == nullptr) {
        return usage("no output file");
    }
    if (options.sdaBit == options.sclBit) {
        return usage("SDA and SCL must be different pins");
    }
    FILE* out = std::strcmp(output, "-") == 0 ? stdout : std::fopen(output, "wb");
    if (out == nullptr) {
        std::perror(output);
        return 1;
    }
    FILE* text = nullptr;
    if (textPath != nullptr && (text = std::fopen(textPath, "wb")) == nullptr) {
        std::perror(textPath);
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
                std::perror(output);
                return 1;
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
    bool ok = std::fflush(out) == 0 && !std::ferror(out);
    if (out != stdout) {
        ok = std::fclose(out) == 0 && ok;
    }
    if (text != nullptr) {
        ok = std::fclose(text) == 0 && ok;
    }
    if (!ok) {
        std::fprintf(stderr, "morvek-traffic: write failed\n");
        return 1;
    }
    return 0;
}
