// The raw samples of the captures in the log, kept for the waveform view: a
// consumer of the capture feed that puts every block's samples, and its gaps
// at their places, into a SampleStore the window owns.
//
// The blocks come to it in the window's thread (WindowFeed copies their
// samples in the worker): the store is drawn from there, and a hand-over
// keeps every call to it on one thread, as the store wants, where a lock
// would make the worker wait on a frame being drawn. A copy costs a memcpy
// of the block, a small part of what the worker does with it.
#pragma once

#include <cstdint>

#include "CaptureFeed.h"
#include "SampleStore.h"

namespace morvek {

class WindowSamples : public FeedConsumer
{
public:
    explicit WindowSamples(SampleStore::Options options = {}) : store_(std::move(options)) {}

    // In the window's thread: a block copied with its samples.
    void block(const FeedBlock& block) override;

    const SampleStore& store() const { return store_; }
    SampleStore& store() { return store_; }
    // The log was cleared: so are its samples (a running capture goes on).
    void clear() { store_.clear(); }

private:
    SampleStore store_;
};

} // namespace morvek
