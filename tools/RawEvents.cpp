/*
 * Turns raw samples from a file or standard input into decoded bus events for a caller's callback,
 * and gives that caller the means to print a report. The options are described, then checked, then
 * used by walkRawEvents(), which reads block by block through the health check and the decoder.
 * The number, CSV, JSON and column helpers build text, which writeReport() puts on standard output
 * in one go.
 */
#include "RawEvents.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "CommandLine.h"
#include "EventDecoder.h"
#include "HealthNote.h"

namespace morvek::cli {

namespace {
constexpr char FormatExpected[] = "table, csv or json";
} // namespace

Input::~Input()
{
    // Standard input is never owned, so it stays open for the rest of the program.
    if (owned) {
        std::fclose(file);
    }
}

bool Input::open(const std::string& path, const char* prefix)
{
    if (path == "-") {
        file = stdin;
        name = "standard input";
        return true;
    }
    file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "%scannot open '%s': %s\n", prefix, path.c_str(),
                     std::strerror(errno));
        return false;
    }
    owned = true;
    name = "'" + path + "'";
    return true;
}

void describeRawEvents(CommandLine& commandLine, RawEventOptions& options)
{
    describeDecode(commandLine, options.pins);
    describeRate(commandLine, options.events);
    commandLine.text("format", "NAME",
                     "table (for reading, default), csv (a header, then a row each) or json",
                     options.format, FormatExpected);
}

std::string checkRawEvents(RawEventOptions& options)
{
    if (options.format == "table") {
        options.reportFormat = ReportFormat::Table;
    } else if (options.format == "csv") {
        options.reportFormat = ReportFormat::Csv;
    } else if (options.format == "json") {
        options.reportFormat = ReportFormat::Json;
    } else {
        return "invalid value '" + options.format + "' for --format (expected " + FormatExpected +
               ")";
    }
    return checkEventOptions(options.events);
}

// The sample rate is filled in by checkRawEvents(), which has to come first. `take` gets one
// block's events at a time, possibly none, and the pointer holds only for that call because the
// vector is cleared and used again. A read error returns 1 after earlier blocks were already
// taken, so the caller must look at the status before it reports.
int walkRawEvents(RawEventOptions& options, const char* prefix,
                  const std::function<void(const TransferEvent*, size_t)>& take)
{
    (void)takeRawInfo(options.pins.input, options.events, &options.pins, prefix);
    std::signal(SIGPIPE, SIG_IGN);
    Input in;
    if (!in.open(options.pins.input, prefix)) {
        return 1;
    }
    if (!outputIsNotInput(STDOUT_FILENO, "standard output", in.file, in.name, prefix)) {
        return 1;
    }
    const double rate = options.events.sampleRate;
    EventDecoder decoder(rate);
    std::vector<TransferEvent> events;
    HealthNote note(prefix, in.file, rate, /*filterSamples=*/0, options.pins.sdaBit,
                    options.pins.sclBit);
    const std::string error =
        forEachBlock(HealthNote::read, &note, in.name, [&](const uint8_t* block, int length) {
            decoder.decode(block, size_t(length), options.pins.sdaBit, options.pins.sclBit, events);
            take(events.data(), events.size());
            events.clear();
            return std::string();
        });
    if (!error.empty()) {
        std::fprintf(stderr, "%s%s\n", prefix, error.c_str());
        return 1;
    }
    // The decoder may still hold events that only the end of the stream completes, so one more
    // batch follows the last block.
    decoder.finish(events);
    take(events.data(), events.size());
    note.finish();
    return 0;
}

int writeReport(const std::string& text, const char* prefix)
{
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        // A reader that closed the pipe early counts as success. This needs SIGPIPE ignored, or
        // the signal would end the program before the write returns.
        if (errno == EPIPE) {
            return 0;
        }
        std::fprintf(stderr, "%scannot write the report: %s\n", prefix, std::strerror(errno));
        return 1;
    }
    return 0;
}

std::string number(uint64_t n)
{
    return std::to_string(n);
}

std::string hexByte(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
    return text;
}

std::string hexRegister(uint32_t reg, int pointerBits)
{
    char text[12];
    // A pointer of more than 8 bits gets four digits: register 0x10 prints as 0x0010 with 16 bits,
    // as 0x10 with 8.
    std::snprintf(text, sizeof text, pointerBits > 8 ? "0x%04X" : "0x%02X", reg);
    return text;
}

std::string seconds(uint64_t sample, double rate)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.8f", double(sample) / rate);
    return text;
}

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        // A plain char may be signed; a UTF-8 byte of 0x80 or more would then be negative and be
        // escaped like a control character.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string csvField(const std::string& text)
{
    // Only a field with a comma, quote or line break is quoted, its own quotes doubled: a"b
    // becomes "a""b".
    if (text.find_first_of(",\"\n\r") == std::string::npos) {
        return text;
    }
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    return out + "\"";
}

namespace {
// Characters, not bytes, of UTF-8 text ("µs").
size_t displayWidth(const std::string& text)
{
    return size_t(std::count_if(text.begin(), text.end(), [](char c) {
        // Skips UTF-8 continuation bytes (10xxxxxx): "µs" is the three bytes C2 B5 73, B5 is left
        // out, and the width is 2.
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}
} // namespace

std::string columns(const std::vector<std::vector<std::string>>& rows)
{
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (size_t c = 0; c < row.size(); ++c) {
            widths[c] = std::max(widths[c], displayWidth(row[c]));
        }
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) {
                // Pads to the column's widest cell plus two spaces: in a column 5 wide, "ab" gets
                // 3 + 2. The width is never below the cell's own, so the unsigned subtraction
                // cannot wrap.
                line.append(widths[c] - displayWidth(row[c]) + 2, ' ');
            }
        }
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        out += line + "\n";
    }
    return out;
}

} // namespace morvek::cli
