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
#include <memory>
#include <string>
#include <vector>

#include "CaptureFeed.h"
#include "RawLoader.h"
#include "SampleStore.h"

namespace morvek {

class WindowSamples : public FeedConsumer
{
public:
    explicit WindowSamples(SampleStore::Options options = {}) : store_(std::move(options)) {}

    // In the window's thread: a block copied with its samples.
    void block(const FeedBlock& block) override;
    void finish(const FeedBlock& last) override;

    const SampleStore& store() const { return store_; }
    SampleStore& store() { return store_; }
    // The log was cleared: so are its samples (a running capture goes on).
    void clear() { store_.clear(); }

    // Opens the raw file at `path` into the store as a capture of its own
    // (RawLoader.h). Blocks of a running capture that come meanwhile (the
    // progress may let the window's events run) wait for the end of the
    // file, and go on after it as a capture of their own, as the capture's
    // later blocks do.
    RawLoadResult loadRaw(const std::string& path, const RawLoadOptions& options);

private:
    void take(const FeedBlock& block);

    SampleStore store_;
    // A capture runs: its rate and pins, from its first block.
    bool live_ = false;
    double liveRate_ = 0;
    int liveSda_ = 0;
    int liveScl_ = 1;
    // While a file is being read: the blocks that came, and whether the
    // capture's end came after them.
    bool loading_ = false;
    std::vector<std::unique_ptr<FeedCopy>> waiting_;
    bool endWaiting_ = false;
};

} // namespace morvek
