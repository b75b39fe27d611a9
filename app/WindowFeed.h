// The window's consumer of the capture feed. In the worker it copies what
// the window keeps of a block (its events, gaps and figures; the samples only
// while a raw recording wants them, never the text, which result() brings)
// and hands the copy to the window's thread, where blockArrived() gives it,
// before that block's result(). The end of each run comes the same way, with
// the events that closed.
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
    explicit WindowFeed(QObject* parent = nullptr) : QObject(parent) {}

    // The worker's side.
    bool wantsEvents() const override { return true; }
    void block(const FeedBlock& block) override;
    void finish(const FeedBlock& last) override;

    // The window's side: whether the blocks from now on carry their
    // samples. A recording started anew takes only blocks copied for it, so
    // that the samples it writes run on without a hole.
    void setSamplesWanted(bool wanted);

signals:
    // In the window's thread, in the order the worker took them.
    void blockArrived(const morvek::FeedBlock& block);
    void runFinished(const morvek::FeedBlock& last);

private:
    // 0 while no samples are wanted; otherwise the recording they are for.
    std::atomic<uint64_t> samplesFor_{0};
    // The window's thread only.
    uint64_t recordings_ = 0;
};

} // namespace morvek
