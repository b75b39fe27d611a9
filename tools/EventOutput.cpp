/*
 * Turns raw samples into formatted events and bus statistics, and reads and checks the options
 * that steer this. Samples go through the decoder to events, and these through write() to the
 * formatter and the statistics. block() does both halves in one call; decode() and decodeEnd() do
 * the first alone, with take() and the longer finish() for the second. Trigger hits wait in a
 * queue until the event they belong to is written, counted by written_. checkEventOptions() must
 * run before an EventOutput is made, as it fills in the format and rate used there, and a finish
 * comes last.
 */
#include "EventOutput.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "CommandLine.h"
#include "ProbeProtocol.h"

namespace morvek::cli {

namespace {
constexpr char RateExpected[] = "samples a second, 1 to 1000M, e.g. 24M or 923k";
} // namespace

void describeRate(CommandLine& commandLine, EventOptions& options)
{
    commandLine.text(
        "rate", "R",
        "samples a second of the raw samples, with an optional k or M: 24M, 923k "
        "(default: the rate kept in FILE.json beside the file, else the probe's 923077)",
        options.rate, RateExpected);
}

void describeFormat(CommandLine& commandLine, EventOptions& options)
{
    commandLine.text("format", "NAME",
                     "text (the log text, default), annotated (one line per transfer with "
                     "time, address, R/W, ACK/NACK), csv, jsonl or pcap",
                     options.format, (std::string("one of ") + outputFormatNames()).c_str());
    commandLine.text("time", "MODE",
                     "time stamps of the annotated format: capture (seconds since the capture "
                     "began, default) or wall (the time of day)",
                     options.time, "capture or wall");
}

void describeSmbus(CommandLine& commandLine, EventOptions& options)
{
    commandLine.flag("smbus",
                     "check each transfer's last byte as its SMBus packet error code (CRC-8): "
                     "PEC ok or PEC bad in the annotated, csv and jsonl formats, counted in the "
                     "statistics",
                     options.smbus);
}

// The formats with a place for the packet error code's result; the log text and pcap have none.
bool showsPec(OutputFormat format)
{
    return format == OutputFormat::Annotated || format == OutputFormat::Csv ||
           format == OutputFormat::Jsonl;
}

// Returns the first problem as a message, or an empty string. It also turns the option texts into
// the values used later: outputFormat, wallTime and sampleRate.
std::string checkEventOptions(EventOptions& options)
{
    if (!parseOutputFormat(options.format, options.outputFormat)) {
        return "invalid value '" + options.format + "' for --format (expected one of " +
               outputFormatNames() + ")";
    }
    if (options.time != "capture" && options.time != "wall") {
        return "invalid value '" + options.time + "' for --time (expected capture or wall)";
    }
    options.wallTime = options.time == "wall";
    // The probe's rate is set first and stays when --rate is absent; a side file's rate can
    // replace it only after this call.
    options.sampleRate = probe::SampleRateHz;
    if (!options.rate.empty() && !parseSampleRate(options.rate, options.sampleRate)) {
        return "invalid value '" + options.rate + "' for --rate (expected " + RateExpected + ")";
    }
    return {};
}

EventOutput::EventOutput(const EventOptions& options, int64_t startNs, bool keepStats,
                         bool newStream)
    : options_(options), decoder_(options.sampleRate), stats_(options.sampleRate),
      keepStats_(keepStats)
{
    // The check counts into the statistics, so it is off when none are kept.
    stats_.setSmbus(options.smbus && keepStats);
    setStartNs(startNs);
    if (newStream) {
        decoder_.reset();
    }
}

// Makes a new formatter, dropping the old one and whatever it held, so this belongs before the
// first event is written. The text format gets none, which is why formatter_ is tested for null
// before each use.
void EventOutput::setStartNs(int64_t startNs)
{
    if (options_.outputFormat != OutputFormat::Text) {
        FormatOptions f;
        f.sampleRate = options_.sampleRate;
        f.startNs = startNs;
        f.wallTime = options_.wallTime;
        f.smbus = options_.smbus;
        formatter_ = makeFormatter(options_.outputFormat, f);
    }
}

// events_ is a member so that its memory is reused from block to block. It must be emptied after
// the write, or the same events could be written again.
void EventOutput::block(const uint8_t* samples, size_t length, int sdaBit, int sclBit,
                        std::string& out)
{
    decoder_.decode(samples, length, sdaBit, sclBit, events_);
    write(events_.data(), events_.size(), decoder_.position(), out);
    events_.clear();
}

// Uses decoder_ alone, while take() uses the formatter, the hits and the statistics. Keep that
// split: the two halves may run on different threads (see decodeEvents). The returned position
// must travel with the events to take().
uint64_t EventOutput::decode(const uint8_t* samples, size_t length, int sdaBit, int sclBit,
                             std::vector<TransferEvent>& events)
{
    decoder_.decode(samples, length, sdaBit, sclBit, events);
    return decoder_.position();
}

uint64_t EventOutput::decodeEnd(std::vector<TransferEvent>& events)
{
    decoder_.finish(events);
    return decoder_.position();
}

// Writes what the decoder held back before the formatter's own ending. Without it the last events
// of the input could be missing.
void EventOutput::finish(std::string& out)
{
    decoder_.finish(events_);
    finish(events_, decoder_.position(), out);
    events_.clear();
}

void EventOutput::take(const std::vector<TransferEvent>& events, uint64_t position,
                       std::string& out)
{
    write(events.data(), events.size(), position, out);
}

void EventOutput::finish(const TransferEvent* events, size_t count, uint64_t position,
                         std::string& out)
{
    write(events, count, position, out);
    if (formatter_ != nullptr) {
        formatter_->finish(out);
    }
}

// Places a hit right behind the event with the given index, counted from 0 over the whole stream.
// With written_ at 10, events 0 to 9 are out, so a hit on event 9 is written at once. If other
// hits are waiting it joins the queue instead, to keep the hits in order.
void EventOutput::trigger(uint64_t event, uint64_t sample, std::string condition, std::string& out)
{
    if (event < written_ && hits_.empty()) {
        // Known only after the events that followed it were written.
        if (formatter_ != nullptr) {
            formatter_->trigger(sample, condition, out);
        }
        return;
    }
    hits_.push_back({event, sample, std::move(condition)});
}

void EventOutput::write(const TransferEvent* events, size_t count, uint64_t position,
                        std::string& out)
{
    if (hits_.empty()) {
        writeFormat(events, count, out);
    } else {
        // Up to each hit's event, then the hit.
        size_t done = 0;
        while (!hits_.empty()) {
            const PendingHit& hit = hits_.front();
            // How many more events go out before this hit, its own included. With written_ at 100
            // and a batch of 50, a hit on event 119 gives 20, so events 100 to 119 are written
            // first. A second hit on 119 then gives 0 and follows directly. One on event 160 gives
            // 41, more than the 30 left, and waits for a later batch.
            const uint64_t upTo = hit.event < written_ ? 0 : hit.event - written_ + 1;
            if (upTo > count - done) {
                break;
            }
            writeFormat(events + done, size_t(upTo), out);
            done += size_t(upTo);
            if (formatter_ != nullptr) {
                formatter_->trigger(hit.sample, hit.condition, out);
            }
            hits_.pop_front();
        }
        writeFormat(events + done, count - done, out);
    }
    // The statistics get the batch whole and once, however the hits split it for the formatter.
    if (keepStats_) {
        stats_.add(events, count);
        stats_.setSamples(position);
    }
}

void EventOutput::writeFormat(const TransferEvent* events, size_t count, std::string& out)
{
    // Counted even without a formatter, since the hits' places are worked out from this number.
    written_ += count;
    if (formatter_ != nullptr) {
        formatter_->write(events, count, out);
    }
}

// Returns 2, the exit code for wrong usage, so that a caller can print and leave in one statement.
int usageError(const char* program, const std::string& message)
{
    std::fprintf(stderr, "%s: %s\nRun '%s --help' for usage.\n", program, message.c_str(), program);
    return 2;
}

// Takes a regular file's modification time as the moment of its last sample and goes back by its
// length, one byte a sample: 24000000 bytes at 24 MS/s began one second earlier. For a pipe, a
// null file or a failed fstat() it is the present time.
int64_t firstSampleNs(std::FILE* file, double sampleRate)
{
    struct stat s
    {
    };
    if (file != nullptr && ::fstat(fileno(file), &s) == 0 && S_ISREG(s.st_mode)) {
        const int64_t modified = int64_t(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec;
        // At a very low rate a large file spans centuries, more nanoseconds
        // than 64 bits hold: its start is then put at the earliest they can
        // (the formats count from there in seconds and cannot overflow).
        const double span = double(s.st_size) * 1e9 / sampleRate;
        constexpr int64_t Earliest = -(int64_t(1) << 62);
        // Written as a negated "less than" so that a span that is not a number also ends here;
        // converting such a value to an integer is undefined. The limit, -2^62 ns, lies about 146
        // years before 1970.
        if (!(span < double(modified) - double(Earliest))) {
            return Earliest;
        }
        return modified - static_cast<int64_t>(span);
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace morvek::cli
