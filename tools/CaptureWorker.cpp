/*
 * Passes each capture block, as it arrives, to the event formats and the raw file through two
 * consumers. connectFeed registers them according to the pointers the caller has set, so those
 * come first. Neither consumer writes its output itself: both offer it to a StreamWriter. When an
 * offer is refused, a failure flag is set and a stop requested, and that flag keeps later blocks
 * from being offered.
 */
#include "CaptureWorker.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "EventOutput.h"
#include "Output.h"
#include "TriggerCommand.h"

namespace morvek::cli {

CaptureWorker::CaptureWorker() = default;

CaptureWorker::~CaptureWorker()
{
    // The consumers go with this object: the capture ends before them.
    stopAndWait();
    wait();
    // The feed holds plain pointers to these members, so they are taken out while they still
    // exist.
    removeConsumer(&eventsConsumer_);
    removeConsumer(&rawConsumer_);
    if (trigger != nullptr) {
        removeConsumer(trigger);
    }
}

void CaptureWorker::connectFeed()
{
    if (trigger != nullptr) {
        addConsumer(trigger);
    }
    if (events != nullptr) {
        addConsumer(&eventsConsumer_);
    }
    // Also without a raw file: the first sample's time is told all the same.
    addConsumer(&rawConsumer_);
}

void CaptureWorker::rawFailure(const std::string& why)
{
    // Both the raw writer's error callback and the raw consumer can call this; exchange returns
    // the old value, so one caller alone reports and stops.
    if (!rawFailed.exchange(true)) {
        std::fprintf(stderr, "morvek-cli capture: %s; stopping\n", why.c_str());
        requestStop();
    }
}

void CaptureWorker::EventsConsumer::block(const FeedBlock& block)
{
    // The start time must reach the formats before the first block's events are formatted.
    if (first_) {
        first_ = false;
        worker_.events->setStartNs(block.startNs);
    }
    std::string out;
    take(block, out);
    worker_.offerEvents(std::move(out));
}

void CaptureWorker::EventsConsumer::take(const FeedBlock& block, std::string& out)
{
    takeWithHits(*worker_.events, worker_.trigger, block, out);
}

void CaptureWorker::EventsConsumer::finish(const FeedBlock& last)
{
    std::string out;
    take(last, out);
    // Appends to the same string as the last block's events, so both go out in one offer.
    worker_.events->finish(FeedBlock::noEvents(), last.position, out);
    worker_.offerEvents(std::move(out));
}

void CaptureWorker::RawConsumer::block(const FeedBlock& block)
{
    if (first_) {
        first_ = false;
        if (worker_.onFirstSample) {
            worker_.onFirstSample(block.startNs);
        }
    }
    if (worker_.raw == nullptr || worker_.rawFailed) {
        return;
    }
    if (!block.gaps().empty() && !gapNoted_) {
        // A raw file is nothing but samples: it has no way to mark a break.
        gapNoted_ = true;
        std::fprintf(stderr,
                     "morvek-cli capture: samples were lost; the raw file '%s' runs on "
                     "across the gap without a mark (the log text and the event formats "
                     "show where it is)\n",
                     worker_.rawName.c_str());
    }
    // A refusal with no error means the queue is full; a write error is reported by the writer's
    // own callback.
    if (!worker_.raw->offer(std::string(reinterpret_cast<const char*>(block.samples),
                                        static_cast<size_t>(block.length))) &&
        worker_.raw->error() == 0) {
        worker_.rawFailure("the raw samples cannot be written to '" + worker_.rawName +
                           "' as fast as they arrive");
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
