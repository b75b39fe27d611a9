// The event side of morvek-cli: the --format, --time and --rate options that
// decode and capture share, and the walk of raw blocks through the event
// decoder into a format and the bus statistics.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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
    std::string rate; // empty: the probe's 923 kS/s
    // Filled in by checkEventOptions().
    OutputFormat outputFormat = OutputFormat::Text;
    bool wallTime = false;
    double sampleRate = 0;
};

// --rate R (every command that turns samples into time).
void describeRate(CommandLine& commandLine, EventOptions& options);
// --format NAME and --time MODE (decode, capture).
void describeFormat(CommandLine& commandLine, EventOptions& options);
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
    void finish(const std::vector<TransferEvent>& events, uint64_t position, std::string& out);

    const BusStats& stats() const { return stats_; }
    OutputFormat format() const { return options_.outputFormat; }
    bool writesFormat() const { return formatter_ != nullptr; }

private:
    void write(const TransferEvent* events, size_t count, uint64_t position, std::string& out);

    EventOptions options_;
    EventDecoder decoder_;
    std::unique_ptr<EventFormatter> formatter_;
    BusStats stats_;
    bool keepStats_;
    std::vector<TransferEvent> events_;
};

// A raw stream's samples decoded on the caller's thread and their events
// formatted on a thread of its own, a block at a time through a short queue:
// the format costs about what the decoding costs, and the two then take the
// time of one. The text is the same, in the same pieces and order, as
// EventOutput::block() and finish() make it on one thread.
class EventPipeline
{
public:
    // `write` gets each block's text, on the pipeline's thread; false stops
    // the formatting (a write failed: the caller's write keeps the reason).
    using Write = std::function<bool(const std::string& text)>;
    EventPipeline(EventOutput& output, Write write);
    // close().
    ~EventPipeline();
    EventPipeline(const EventPipeline&) = delete;
    EventPipeline& operator=(const EventPipeline&) = delete;

    // Decodes the next samples and hands their events on, waiting while the
    // queue is full. False once a write failed.
    bool block(const uint8_t* samples, size_t length, int sdaBit, int sclBit);
    // The end of the stream: hands on the decoder's last events and waits
    // until everything is written. False when a write failed.
    bool finish();
    // Waits until the blocks taken are written, without the end of the
    // stream (the input could not be read); nothing more is taken after it.
    void close();

private:
    struct Batch
    {
        std::vector<TransferEvent> events;
        uint64_t position = 0;
        bool end = false;
    };
    // Blocks ahead of the formatting: enough to ride out the unevenness
    // of both sides, little memory.
    static constexpr size_t Depth = 4;

    // Hands on the events in decoded_, the stream's next sample after them
    // at `position`; false once a write failed.
    bool hand(uint64_t position, bool end);
    void run();

    EventOutput& output_;
    Write write_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Batch> queue_;                       // oldest first
    std::vector<std::vector<TransferEvent>> spare_; // emptied, their room kept
    bool closed_ = false;                           // nothing more comes
    bool failed_ = false;                           // a write failed
    std::vector<TransferEvent> decoded_;            // the decoder's, reused
    std::vector<TransferEvent> events_;             // the next batch's, from spare_
    std::thread thread_;
};

// "morvek-cli decode: <message>" and the pointer to --help on standard
// error; returns the usage error's exit status, 2.
int usageError(const char* program, const std::string& message);

// The wall-clock time of a raw file's first sample: its last change, less
// the time its samples span. Now, for a stream without a date.
int64_t firstSampleNs(std::FILE* file, double sampleRate);

} // namespace morvek::cli
