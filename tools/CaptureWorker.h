// The capture thread as morvek-cli capture runs it: besides the log text,
// each block of the capture feed goes to the event formats and the
// statistics and to the raw samples' writer, in the worker itself, as it
// arrives; each through a consumer of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "CaptureFeed.h"
#include "FlightRecorder.h"
#include "Thread.h"

namespace morvek::cli {

class EventOutput;
class StreamWriter;

// Each raw block is written whole and at once, so that a full disk shows at
// the block that did not fit; the capture then stops rather than run on
// without its raw file. A raw file that cannot keep up (a FIFO whose reader
// is slow) stops it the same way, so the file never has a gap.
class CaptureWorker : public Thread
{
public:
    CaptureWorker();
    ~CaptureWorker() override;

    StreamWriter* raw = nullptr;
    std::string rawName;
    // Told, from the thread, the time of day of the capture's first sample.
    std::function<void(int64_t startNs)> onFirstSample;
    // Set by whichever thread first finds the raw file failing.
    std::atomic<bool> rawFailed{false};

    // Says why once, and stops the capture.
    void rawFailure(const std::string& why);

    // The event formats and the statistics (null for the log text alone),
    // fed in the worker; their output goes to `text` whole or not at all,
    // since a cut would leave a CSV row or a pcap record broken. What the
    // formats still held back goes out at the end of the run.
    EventOutput* events = nullptr;
    StreamWriter* text = nullptr;
    std::atomic<bool> eventsFailed{false};

    // The trigger actions (null without --trigger), fed before the event
    // formats, which put the hits among their rows.
    FlightRecorder* trigger = nullptr;

    // Adds the consumers of what was set above; before the capture starts.
    void connectFeed();

private:
    // The events of each block to the chosen format and the statistics.
    class EventsConsumer : public FeedConsumer
    {
    public:
        explicit EventsConsumer(CaptureWorker& worker) : worker_(worker) {}
        bool wantsEvents() const override { return true; }
        void block(const FeedBlock& block) override;
        void finish(const FeedBlock& last) override;

    private:
        // The block's events, the trigger's hits among them.
        void take(const FeedBlock& block, std::string& out);

        CaptureWorker& worker_;
        bool first_ = true;
    };
    // The samples of each block to the raw file.
    class RawConsumer : public FeedConsumer
    {
    public:
        explicit RawConsumer(CaptureWorker& worker) : worker_(worker) {}
        void block(const FeedBlock& block) override;

    private:
        CaptureWorker& worker_;
        bool first_ = true;
        bool gapNoted_ = false;
    };

    void offerEvents(std::string out);

    EventsConsumer eventsConsumer_{*this};
    RawConsumer rawConsumer_{*this};
};

} // namespace morvek::cli
