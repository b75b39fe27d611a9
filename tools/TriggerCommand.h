// The trigger options of morvek-cli capture, decode and stats, and what the
// command line does with a hit: a line on standard error as it happens, a
// row in the CSV output, and the flight recorder's snapshots written to a
// folder in a thread of their own, so that a capture never waits for the
// disk:
//
//   DIR/0001-20270102T234105.123456Z-nack_addr_0x50.raw       the samples
//   DIR/0001-20270102T234105.123456Z-nack_addr_0x50.raw.json  their rate (RawInfo.h)
//   DIR/0001-20270102T234105.123456Z-nack_addr_0x50.txt       the log text
//   DIR/0001-...-nack_addr_0x50.annotated.txt                 the annotated text
//
// named by the snapshot's number, the time of day of the hit (UTC) and the
// condition, in letters, digits, '.', '-' and '_' only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "CaptureFeed.h"
#include "DecodeCommand.h"
#include "EventFormats.h"
#include "FlightRecorder.h"

namespace morvek::cli {

class CommandLine;

struct TriggerOptions
{
    std::vector<std::string> expressions;
    std::string pre;
    std::string post;
    std::string holdoff;
    std::string snapshots;
    uint32_t maxSnapshots = 0;
    bool stop = false;
    // Filled in by checkTriggerOptions().
    FlightRecorderOptions recorder;
};

// --trigger, --pre, --post, --snapshots, --max-snapshots, --holdoff, and
// (capture only) --stop.
void describeTriggers(CommandLine& commandLine, TriggerOptions& options, bool withStop);
// Reads the expressions and times, and checks them against the rate the
// samples are taken at; returns the usage error, empty when all is well.
std::string checkTriggerOptions(TriggerOptions& options, double sampleRate);
bool triggersGiven(const TriggerOptions& options);

// A time with its unit, "0.2s", "200ms", "50us", "100ns"; false for
// anything else or a negative one.
bool parseDuration(std::string_view text, double& seconds);

// A feed block's events to `output`, the hits the recorder (which took the
// block before) found in them among them; `recorder` may be null.
void takeWithHits(EventOutput& output, const FlightRecorder* recorder, const FeedBlock& block,
                  std::string& out);

// The hits on standard error, the snapshots to their folder.
class TriggerActions : public FlightRecorder::Sink
{
public:
    // `prefix` begins every line ("morvek-cli capture: "); `stop` is called
    // from the feed's thread when the capture should stop. A capture cannot
    // wait for the disk: a snapshot that finds two still waiting is dropped
    // (and said). A command reading a file can, and does when `wait`.
    enum class Pace
    {
        Drop,
        Wait,
    };
    TriggerActions(const TriggerOptions& options, std::string prefix, std::function<void()> stop,
                   Pace pace);
    ~TriggerActions() override;

    // Makes the snapshots' folder (its parent must exist); false with the
    // message on standard error.
    bool open();
    FlightRecorder& recorder() { return recorder_; }

    void hit(const TriggerHit& hit, const std::string& condition, int64_t hitNs) override;
    void snapshot(FlightSnapshot&& snapshot) override;
    void snapshotsFull() override;
    void stop() override;

    // Waits for the snapshots still being written; true when all were.
    bool finish();
    uint64_t hits() const { return hits_; }
    uint32_t snapshotsWritten() const { return written_; }

private:
    void writeLoop();
    bool write(const FlightSnapshot& s);
    void note(const std::string& line) const;

    TriggerOptions options_;
    std::string prefix_;
    std::function<void()> stop_;
    FlightRecorder recorder_;
    uint64_t hits_ = 0;
    uint32_t number_ = 0;
    std::atomic<uint32_t> written_{0};

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable room_;
    Pace pace_;
    std::deque<FlightSnapshot> queue_;
    bool closing_ = false;
    bool failed_ = false;
    std::thread writer_;
};

// Raw samples read by a command walk also through a feed of their own to
// the trigger actions: decode and stats take --trigger so. Reads through
// `inner`, as a ReadFunction of its own. The feed's events are those of the
// command's own decoder (the bus taken as idle before the first sample);
// with `output`, they go on to it, the hits among them, appended to
// `text` (decode --format).
class TriggerTap
{
public:
    TriggerTap(ReadFunction inner, void* context, double sampleRate, int sdaBit, int sclBit,
               int64_t startNs, FlightRecorder& recorder, EventOutput* output = nullptr,
               std::string* text = nullptr);
    ~TriggerTap();
    static long read(void* tap, uint8_t* buffer, size_t capacity, std::string& error);
    // The end of the samples.
    void finish();

private:
    ReadFunction inner_;
    void* context_;
    int sdaBit_;
    int sclBit_;
    double rate_;
    int64_t startNs_;
    uint64_t fed_ = 0;
    FlightRecorder& recorder_;
    CaptureFeed feed_;
    bool finished_ = false;

    class OutputConsumer : public FeedConsumer
    {
    public:
        OutputConsumer(const FlightRecorder& recorder, EventOutput& output, std::string& text)
            : recorder_(recorder), output_(output), text_(text)
        {
        }
        bool wantsEvents() const override { return true; }
        void block(const FeedBlock& block) override;
        void finish(const FeedBlock& last) override;

    private:
        const FlightRecorder& recorder_;
        EventOutput& output_;
        std::string& text_;
    };
    std::unique_ptr<OutputConsumer> output_;
};

// The end of decode's or stats' triggers: the tap's last samples, the
// snapshots waited for, and the hits counted on standard error after
// `prefix`. A snapshot not written becomes `error` when it holds none yet.
void finishTriggers(TriggerTap& tap, TriggerActions& actions, const char* prefix,
                    std::string& error);

} // namespace morvek::cli
