// What devices and regs share: a raw capture walked through the event
// decoder (its rate and pins from its side file or the options, as stats
// takes them), the report's formats, and the report on standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "DecodeCommand.h"
#include "EventOutput.h"
#include "TransferEvent.h"

namespace morvek::cli {

class CommandLine;

// The raw input of a command: a file, or standard input for "-".
struct Input
{
    std::FILE* file = nullptr;
    // "standard input" or the quoted path, for messages.
    std::string name;
    bool owned = false;

    Input() = default;
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    ~Input();
    // Opens `path`; false with the message printed after `prefix`.
    bool open(const std::string& path, const char* prefix);
};

// The formats of a report: a table for people, CSV and JSON for programs.
enum class ReportFormat
{
    Table,
    Csv,
    Json,
};

struct RawEventOptions
{
    DecodeOptions pins;
    EventOptions events;
    std::string format = "table";
    ReportFormat reportFormat = ReportFormat::Table;
};

// --sda, --scl, --rate, --format and FILE.
void describeRawEvents(CommandLine& commandLine, RawEventOptions& options);
// The usage error of the values read as text, empty when all is well.
std::string checkRawEvents(RawEventOptions& options);

// Reads the raw input block by block through one event decoder, handing
// each block's events to `take`, then the end's. 0 when the whole input was
// read; 1 with the message on standard error after `prefix`. Afterwards
// options.events.sampleRate is the rate the samples were taken at.
int walkRawEvents(RawEventOptions& options, const char* prefix,
                  const std::function<void(const TransferEvent*, size_t)>& take);

// Writes `text` to standard output: 0, also when the reader went away; 1
// with the message after `prefix` when it cannot be written.
int writeReport(const std::string& text, const char* prefix);

// Pieces of the formats.
std::string number(uint64_t n);                         // "123"
std::string hexByte(unsigned value);                    // "0xA2"
std::string hexRegister(uint32_t reg, int pointerBits); // "0x1F", "0x001F"
std::string seconds(uint64_t sample, double rate);      // "0.00123456"
std::string jsonString(const std::string& text);        // "\"a \\\"b\\\"\""
std::string csvField(const std::string& text);          // quoted where it must be
// Pads `rows` of cells into columns two spaces apart, the last unpadded.
std::string columns(const std::vector<std::vector<std::string>>& rows);

} // namespace morvek::cli
