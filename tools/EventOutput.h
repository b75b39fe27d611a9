// The event side of morvek-cli: the --format, --time and --rate options that
// decode and capture share, and the walk of raw blocks through the event
// decoder into a format and the bus statistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "BusStats.h"
#include "EventDecoder.h"
#include "EventFormats.h"
#include "TransferEvent.h"

namespace morvek::cli {

class CommandLine;

struct EventOptions
{
    std::string format = "text";
    std::string time = "capture";
    std::string rate;   // empty: the probe's 923 kS/s
    bool smbus = false; // --smbus
    // Filled in by checkEventOptions().
    OutputFormat outputFormat = OutputFormat::Text;
    bool wallTime = false;
    double sampleRate = 0;
};

// --rate R (every command that turns samples into time).
void describeRate(CommandLine& commandLine, EventOptions& options);
// --format NAME and --time MODE (decode, capture).
void describeFormat(CommandLine& commandLine, EventOptions& options);
// --smbus (decode, capture, stats): each transfer's last byte checked as
// its SMBus PEC, in the formats and the statistics.
void describeSmbus(CommandLine& commandLine, EventOptions& options);
// Whether `format` shows the checks of --smbus (the log text and the pcap
// hold the PEC as one more byte).
bool showsPec(OutputFormat format);
// Checks the values that the parser took as text; returns the usage error
// ("invalid value 'x' for --format (expected ...)"), empty when all is well.
std::string checkEventOptions(EventOptions& options);

// Events in, a format and the statistics out: a capture's events come
// decoded from the capture feed (take()), a raw file's samples are decoded
// here (block(), lost()). The text format is not written here: its log text
// comes from the byte decoder, as always.
class EventOutput
{
public:
    // `newStream`: the first sample gives the lines' levels (a capture, whose
    // byte decoder the thread resets so); otherwise the bus is taken as idle
    // before it, as a raw file's byte decoder takes it.
    EventOutput(const EventOptions& options, int64_t startNs, bool keepStats, bool newStream);

    // The wall-clock time of the first sample, when it is only known once
    // the samples arrive; before the first block().
    void setStartNs(int64_t startNs);

    // The next samples of the stream; appends what the format makes of their
    // events to `out`.
    void block(const uint8_t* samples, size_t length, int sdaBit, int sclBit, std::string& out);
    // The end of the stream: what the format still held back.
    void finish(std::string& out);

    // block() and finish() in two halves, for a caller that formats on
    // another thread (EventPipeline): the decoder's half appends the
    // events to `events` and returns the stream's next sample after them;
    // take() and finish(events, ...) are the format's half. Each half keeps
    // to its own members, so one thread may run each.
    uint64_t decode(const uint8_t* samples, size_t length, int sdaBit, int sclBit,
                    std::vector<TransferEvent>& events);
    uint64_t decodeEnd(std::vector<TransferEvent>& events);

    // Events decoded elsewhere (a FeedBlock's), the stream's next sample
    // after them at `position`; appends what the format makes of them.
    void take(const std::vector<TransferEvent>& events, uint64_t position, std::string& out);
    void take(const TransferEvent* events, size_t count, uint64_t position, std::string& out)
    {
        write(events, count, position, out);
    }
    // The end of such a stream: its last events, then what the format
    // still held back.
    void finish(const std::vector<TransferEvent>& events, uint64_t position, std::string& out)
    {
        finish(events.data(), events.size(), position, out);
    }
    void finish(const TransferEvent* events, size_t count, uint64_t position, std::string& out);

    // A trigger's hit fired by the event with index `event` (counted from the
    // first event this output was given, from 0), at `sample`: the formats
    // put it right after that event, or at once where it is already written.
    void trigger(uint64_t event, uint64_t sample, std::string condition, std::string& out);
    // Events given so far: the index the next one will have.
    uint64_t eventsWritten() const { return written_; }

    const BusStats& stats() const { return stats_; }
    OutputFormat format() const { return options_.outputFormat; }
    bool writesFormat() const { return formatter_ != nullptr; }

private:
    void write(const TransferEvent* events, size_t count, uint64_t position, std::string& out);
    void writeFormat(const TransferEvent* events, size_t count, std::string& out);

    EventOptions options_;
    EventDecoder decoder_;
    std::unique_ptr<EventFormatter> formatter_;
    BusStats stats_;
    bool keepStats_;
    std::vector<TransferEvent> events_;
    uint64_t written_ = 0;
    // The hits still to come, in the order of their events.
    struct PendingHit
    {
        uint64_t event = 0;
        uint64_t sample = 0;
        std::string condition;
    };
    std::deque<PendingHit> hits_;
};

// "morvek-cli decode: <message>" and the pointer to --help on standard
// error; returns the usage error's exit status, 2.
int usageError(const char* program, const std::string& message);

// The wall-clock time of a raw file's first sample: its last change, less
// the time its samples span. Now, for a stream without a date.
int64_t firstSampleNs(std::FILE* file, double sampleRate);

} // namespace morvek::cli
