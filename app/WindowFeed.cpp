/*
 * Copies are made in the calling thread and queued to this object's thread, where the consumer
 * gets them in posting order. A recording number travels with each copy and is compared again on
 * arrival.
 */
#include "WindowFeed.h"

#include <memory>

namespace morvek {

namespace {

struct Copied
{
    Copied(const FeedBlock& block, unsigned parts, uint64_t samplesFor)
        : copy(block, parts), samplesFor(samplesFor)
    {
    }
    FeedCopy copy;
    uint64_t samplesFor;
};

} // namespace

void WindowFeed::block(const FeedBlock& block)
{
    // Read once, so the check and the number kept with the copy agree even if setSamplesWanted()
    // runs in between.
    const uint64_t samplesFor = samplesFor_.load();
    if (takes_ == Takes::SamplesWhileWanted && samplesFor == 0) {
        return; // nothing wanted of this block
    }
    auto copied = std::make_shared<const Copied>(
        block, takes_ == Takes::Events ? FeedCopy::Events : FeedCopy::Samples, samplesFor);
    QMetaObject::invokeMethod(
        this,
        [this, copied] {
            // Samples copied for a recording that has ended since are not
            // the current one's.
            if (takes_ == Takes::SamplesWhileWanted && copied->samplesFor != samplesFor_.load()) {
                return;
            }
            consumer_.block(copied->copy.view());
        },
        Qt::QueuedConnection);
}

void WindowFeed::finish(const FeedBlock& last)
{
    // The 0 is never compared: the end is delivered whether or not samples are wanted.
    auto copied = std::make_shared<const Copied>(last, FeedCopy::Events, 0);
    QMetaObject::invokeMethod(
        this, [this, copied] { consumer_.finish(copied->copy.view()); }, Qt::QueuedConnection);
}

void WindowFeed::setSamplesWanted(bool wanted)
{
    // On, off, on stores 1, 0, 2, so a block still queued under 1 is dropped.
    samplesFor_.store(wanted ? ++recordings_ : 0);
}

} // namespace morvek
