#include "WindowSamples.h"

#include <algorithm>

#include "StreamGap.h"

namespace morvek {

void WindowSamples::block(const FeedBlock& block)
{
    if (block.newStream) {
        store_.beginCapture(block.sampleRate, block.startNs, block.sdaBit, block.sclBit);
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

} // namespace morvek
