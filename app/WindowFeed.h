// The hand-over of the capture feed to a consumer in the window's thread.
// In the worker it copies what that consumer takes of a block, and no more:
// the events (with the gaps and figures), or the samples, always or only
// while a raw recording wants them; never the text, which result() brings. The window's
// thread then gives the copy to the consumer, before that block's result().
// The end of each run comes the same way, with the events that closed.
#pragma once

#include <QObject>

#include <atomic>
#include <cstdint>

#include "CaptureFeed.h"

namespace morvek {

class WindowFeed : public QObject, public FeedConsumer
{
    Q_OBJECT
public:
    enum class Takes
    {
        Events,
        // The samples of the blocks that arrive while setSamplesWanted(true).
        SamplesWhileWanted,
        // The samples of every block (the waveform's store).
        Samples,
    };

    // `consumer` is called in this object's thread and must outlive it.
    WindowFeed(FeedConsumer& consumer, Takes takes, QObject* parent = nullptr)
        : QObject(parent), consumer_(consumer), takes_(takes)
    {
    }

    // The worker's side.
    bool wantsEvents() const override { return takes_ == Takes::Events; }
    void block(const FeedBlock& block) override;
    void finish(const FeedBlock& last) override;

    // The window's side: whether the blocks from now on carry their
    // samples. A recording started anew takes only blocks copied for it, so
    // that the samples it writes run on without a hole.
    void setSamplesWanted(bool wanted);

private:
    FeedConsumer& consumer_;
    const Takes takes_;
    // 0 while no samples are wanted; otherwise the recording they are for.
    std::atomic<uint64_t> samplesFor_{0};
    // The window's thread only.
    uint64_t recordings_ = 0;
};

} // namespace morvek
