#include "WindowSamples.h"

#include <algorithm>

#include "StreamGap.h"

namespace morvek {

void WindowSamples::block(const FeedBlock& block)
{
    if (loading_) {
        waiting_.push_back(std::make_unique<FeedCopy>(block, FeedCopy::Samples));
        return;
    }
    take(block);
}

void WindowSamples::finish(const FeedBlock& last)
{
    (void)last;
    if (loading_) {
        endWaiting_ = true;
        return;
    }
    live_ = false;
}

void WindowSamples::take(const FeedBlock& block)
{
    if (block.newStream) {
        store_.beginCapture(block.sampleRate, block.startNs, block.sdaBit, block.sclBit);
        live_ = true;
        liveRate_ = block.sampleRate;
        liveSda_ = block.sdaBit;
        liveScl_ = block.sclBit;
    }
    if (block.samples == nullptr) {
        return;
    }
    // Every sample the probe sent is kept, also those a span of unknown
    // losses withholds from the decoder: they are what the lines did, as a
    // raw recording keeps them. A span that goes on past the block is
    // counted in the block where it ends.
    int at = 0;
    for (const StreamGap& gap : block.gaps()) {
        if (gap.goesOn) {
            continue;
        }
        const int upTo = std::clamp(gap.offset, at, block.length);
        store_.append(block.samples + at, size_t(upTo - at));
        at = upTo;
        store_.lost(gap.lostSamples(block.sampleRate), gap.exact);
    }
    store_.append(block.samples + at, size_t(block.length - at));
}

RawLoadResult WindowSamples::loadRaw(const std::string& path, const RawLoadOptions& options)
{
    // The running capture's next sample, timed as the store times it.
    const bool live = live_ && !store_.captures().empty();
    const int64_t nextNs = live ? store_.timeNs(store_.size()) : 0;
    loading_ = true;
    RawLoadResult result = loadRawSamples(path, store_, options);
    loading_ = false;
    if (live) {
        store_.beginCapture(liveRate_, nextNs, liveSda_, liveScl_);
    }
    std::vector<std::unique_ptr<FeedCopy>> waiting = std::move(waiting_);
    waiting_.clear();
    for (const std::unique_ptr<FeedCopy>& copy : waiting) {
        take(copy->view());
    }
    if (std::exchange(endWaiting_, false)) {
        live_ = false;
    }
    return result;
}

} // namespace morvek
