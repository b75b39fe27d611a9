#include "CaptureWorker.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "EventOutput.h"
#include "Output.h"
#include "StreamGap.h"

namespace morvek::cli {

void CaptureWorker::rawFailure(const std::string& why)
{
    if (!rawFailed.exchange(true)) {
        std::fprintf(stderr, "morvek-cli capture: %s; stopping\n", why.c_str());
        requestStop();
    }
}

void CaptureWorker::finishEvents()
{
    if (events != nullptr) {
        std::string out;
        events->finish(out);
        offerEvents(std::move(out));
    }
}

void CaptureWorker::blockReceived(const uint8_t* block, int length)
{
    if (firstBlock_) {
        // The block has just arrived: its first sample is its length of
        // bus time ago.
        firstBlock_ = false;
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const int64_t startNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() -
                                static_cast<int64_t>(length * 1e9 / sampleRate);
        if (events != nullptr) {
            events->setStartNs(startNs);
        }
        if (onFirstSample) {
            onFirstSample(startNs);
        }
    }
    if (events != nullptr) {
        std::string out;
        forEachPiece(
            length, blockGaps(),
            [&](int from, int to) {
                events->block(block + from, size_t(to - from), sdaBit, sclBit, out);
            },
            [&](const StreamGap& gap, int held) { events->lost(gap, held, out); });
        offerEvents(std::move(out));
    }
    if (raw == nullptr || rawFailed) {
        return;
    }
    if (!blockGaps().empty() && !rawGapNoted_) {
        // A raw file is nothing but samples: it has no way to mark a break.
        rawGapNoted_ = true;
        std::fprintf(stderr,
                     "morvek-cli capture: samples were lost; the raw file '%s' runs on "
                     "across the gap without a mark (the log text and the event formats "
                     "show where it is)\n",
                     rawName.c_str());
    }
    if (!raw->offer(
            std::string(reinterpret_cast<const char*>(block), static_cast<size_t>(length))) &&
        raw->error() == 0) {
        rawFailure("the raw samples cannot be written to '" + rawName + "' as fast as they arrive");
    }
}

void CaptureWorker::offerEvents(std::string out)
{
    if (out.empty() || text == nullptr || eventsFailed || text->error() != 0) {
        return;
    }
    if (!text->offer(std::move(out))) {
        eventsFailed = true;
        std::fprintf(stderr,
                     "morvek-cli capture: standard output is not keeping up with "
                     "the %s output; stopping\n",
                     outputFormatName(events->format()));
        requestStop();
    }
}

} // namespace morvek::cli
