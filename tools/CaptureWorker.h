// The capture thread as morvek-cli capture runs it: besides the log text,
// each block feeds the event formats and the statistics and the raw samples'
// writer, in the worker itself, as it arrives.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "CaptureRates.h"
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
    // since a cut would leave a CSV row or a pcap record broken.
    EventOutput* events = nullptr;
    StreamWriter* text = nullptr;
    double sampleRate = probe::SampleRateHz;
    std::atomic<bool> eventsFailed{false};

    // What the formats still held back at the end; after wait().
    void finishEvents();

protected:
    void blockReceived(const uint8_t* block, int length) override;

private:
    void offerEvents(std::string out);

    bool firstBlock_ = true;
    bool rawGapNoted_ = false;
};

} // namespace morvek::cli
