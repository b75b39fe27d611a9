#include "WindowFeed.h"

#include <memory>

namespace morvek {

namespace {

struct Copied
{
    Copied(const FeedBlock& block, uint64_t samplesFor)
        : copy(block, /*withSamples=*/samplesFor != 0, /*withText=*/false), samplesFor(samplesFor)
    {
    }
    FeedCopy copy;
    uint64_t samplesFor;
};

} // namespace

void WindowFeed::block(const FeedBlock& block)
{
    auto copied = std::make_shared<const Copied>(block, samplesFor_.load());
    QMetaObject::invokeMethod(
        this,
        [this, copied] {
            FeedBlock view = copied->copy.view();
            // Samples copied for a recording that has ended since are not
            // the current one's.
            if (copied->samplesFor != samplesFor_.load()) {
                view.samples = nullptr;
            }
            emit blockArrived(view);
        },
        Qt::QueuedConnection);
}

void WindowFeed::finish(const FeedBlock& last)
{
    auto copied = std::make_shared<const Copied>(last, 0);
    QMetaObject::invokeMethod(
        this, [this, copied] { emit runFinished(copied->copy.view()); }, Qt::QueuedConnection);
}

void WindowFeed::setSamplesWanted(bool wanted)
{
    samplesFor_.store(wanted ? ++recordings_ : 0);
}

} // namespace morvek
